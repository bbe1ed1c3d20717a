/*
 * Supplies a(), a constant 1 that bb() in B.cpp adds.
 */
#pragma once
inline int a() { return 1; }
