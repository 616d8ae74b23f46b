/*
 * Declares Beta, called by both Alpha and Serve.
 */
#pragma once

int Beta();
