// The front-end double as a program: prints its port on the first line, optionally starts the
// client against itself, sends every line of standard input as one text message, and prints
// every text it receives, one per line. Ends at the end of standard input.
//   frontend_double [--client <bin folder> <work folder> [config.ini file]]
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "frontend_double.h"

int main(int argc, char** argv) {
  test_doubles::Frontend_Double fe;
  std::cout << fe.port() << std::endl;
  test_doubles::Vantorel_Process client;
  if (argc >= 4 && std::string(argv[1]) == "--client") {
    std::string config;
    if (argc >= 5) {
      std::ifstream f(argv[4], std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      config = ss.str();
    }
    if (!client.start(argv[2], argv[3], fe.port(), config)) {
      std::cerr << "failed to start the client" << std::endl;
      return 1;
    }
  }
  std::size_t printed = 0;
  std::atomic<bool> done{false};
  std::thread printer([&] {
    while (!done.load()) {
      auto all = fe.received();
      for (; printed < all.size(); ++printed) std::cout << all[printed] << std::endl;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!fe.wait_connected(std::chrono::seconds(10))) std::cerr << "no client connected" << std::endl;
    fe.send_text(line);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done.store(true);
  printer.join();
  return 0;
}
