/*
 * Declares Records, which reaches alpha.cpp by way of alpha.h.
 */
#pragma once

int Records();
