/*
 * Declares registerReset(); a caller must link Registry.cpp for its body.
 */
#pragma once
void registerReset();
