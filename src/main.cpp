#include "cli.hpp"

int main(int argc, char** argv) { return velmora::core::worker_main(argc, argv); }
