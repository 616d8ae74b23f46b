/*
 * Declares Beta alone; Records has a separate header beside it.
 */
#pragma once

int Beta();
