// The program takes no arguments; start-up and shut-down live in main_entry.
#include "app/startup.hpp"

int main() { return pallwick::startup::main_entry(); }
