// appsteward: the application-instance agent.
#include "appsteward/appsteward.h"

int main(int argc, char** argv) { return appsteward::Main(argc, argv); }
