/*
 * Holds one compile-time constant, inline so that including files share it.
 */
#pragma once

inline constexpr int PlantedField = 3;
