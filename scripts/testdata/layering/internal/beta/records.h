/*
 * Declares Records; alpha.h includes this header for its own users.
 */
#pragma once

int Records();
