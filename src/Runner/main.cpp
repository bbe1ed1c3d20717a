#include <openssl/crypto.h>

#include <cstdlib>

#include "Runner/MainMenu.h"

int main(int argc, char* argv[]) {
  // Work of the measurement SDK and of installations may still run on other
  // threads when the program exits; the cryptography library's own clean-up
  // at exit would free what they are using. The system reclaims it instead.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  std::exit(NSApplicationMain(argc, argv, MainMenuNib()));
}
