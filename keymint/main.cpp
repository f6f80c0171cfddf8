// keymint's entry point.
#include "keymint/keymint.h"

int main(int argc, char** argv) { return keymint::Main(argc, argv); }
