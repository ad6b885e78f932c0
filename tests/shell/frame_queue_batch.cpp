// Reads a JSON array of [name, payload] events on standard input, queues them in the shell's
// frame queue as they would arrive one after the other, and prints the batch the page would be
// sent: the script text, on one line. Nothing queued prints nothing.

#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "frame_queue.hpp"

int main() {
    const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
    const auto events = nlohmann::ordered_json::parse(text);
    tessel::shell::FrameQueue queue;
    double arrival = 1.0e12;
    for (const auto& e : events) {
        queue.push(e.at(0).get<std::string>(), e.at(1), arrival);
        arrival += 1.0;
    }
    if (auto batch = queue.take()) std::cout << batch->script() << '\n';
    return 0;
}
