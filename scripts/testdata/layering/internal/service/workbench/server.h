/*
 * Declares Serve, whose result the tool's main returns as exit status.
 */
#pragma once

int Serve();
