/*
 * Supplies helper(), an inline function that takes nothing and returns zero.
 */
#pragma once
inline int helper() { return 0; }
