/*
 * Returns PlantedField, 3, which it sees through its include of Fields.h.
 */
#include "Fields.h"

int neighbourField() { return PlantedField; }
