// service: the root daemon, started by its system unit without arguments.
#include <iostream>

#include "service/service_main.hpp"

int main(int argc, char** argv) {
  return marivolte::service::service_main(std::vector<std::string>(argv, argv + argc), std::cerr);
}
