#include <cstdlib>

#include "Runner/MainMenu.h"

int main(int argc, char* argv[]) { std::exit(NSApplicationMain(argc, argv, MainMenuNib())); }
