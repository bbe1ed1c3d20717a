// Uses PlantedField and forgets to include Fields.h.
int plantedField() { return PlantedField + 1; }
