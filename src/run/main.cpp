/*
 * Passes the arguments and drop_privilege to run, whose result becomes the exit status.
 */
#include "run/driver.h"
#include "run/privilege.h"

int main(int argc, char** argv) { return tervalin::run(argc, argv, tervalin::drop_privilege); }
