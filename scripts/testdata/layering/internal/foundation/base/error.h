/*
 * Declares BaseError and includes nothing, so it can be included anywhere.
 */
#pragma once

int BaseError();
