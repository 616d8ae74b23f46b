/*
 * Declares Serve without exposing the alpha and beta headers behind it.
 */
#pragma once

int Serve();
