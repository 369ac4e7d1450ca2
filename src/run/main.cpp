#include "run/driver.h"

int main(int argc, char** argv) { return tervalin::run(argc, argv); }
