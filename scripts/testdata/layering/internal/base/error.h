/*
 * Declares BaseError, the function underneath both Beta and Decode.
 */
#pragma once

int BaseError();
