// brk7sim: the developer tool that runs the driver on virtual devices (see command_line.h).
#include <iostream>

#include "command_line.h"

int main(int argc, char** argv) {
    return brk7sim::RunCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
