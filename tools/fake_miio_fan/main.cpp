// The fake fan as a program, for the browser tests: it answers on --address
// (port 54321) as device 0x12345678 with the token 00112233445566778899aabbccddeeff,
// starts at --percent (40), prints "ready" and runs until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/fake_miio_fan/fake_fan.hpp"

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  torvi::tools::FakeFanScript script;
  script.token = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--address") address = argv[i + 1];
    if (name == "--percent") script.percent = std::stoi(argv[i + 1]);
  }
  auto fan = torvi::tools::FakeFan::start(address, script);
  if (!fan) {
    std::cerr << fan.error() << '\n';
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
