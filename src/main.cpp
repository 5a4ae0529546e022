/*
 * Records the start directory, then lets cmd::Execute supply the exit code.
 */
#include "cmd/root.h"
#include "tools/file.h"

int main(int argc, char** argv) {
  tools::RecordStartDirectory();
  return cmd::Execute(argc, argv);
}
