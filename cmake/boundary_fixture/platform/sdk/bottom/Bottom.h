#pragma once
// Reaches the folders above only through what it declares itself.
void callAbove();
