// A recording stand-in for the entity services' send operations, defined in
// the test program and found by the adapter by name: each send keeps the
// document the real builder made (its parameters by name; parameters of a
// group as "Group.Name"), and answers from a script (0 when it is empty).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rec {

struct Doc {
  std::string type;  // the MSG type
  std::string xml;
  std::map<std::string, std::string> p;
  bool has(const std::string &k) const { return p.count(k) != 0; }
  std::string at(const std::string &k) const {
    auto it = p.find(k);
    return it == p.end() ? "<absent>" : it->second;
  }
};

struct Attempt {
  std::string type, description;
  std::chrono::steady_clock::time_point when;
  int answer;
};

struct State {
  std::mutex m;
  std::vector<Doc> sent;
  std::vector<Attempt> attempts;
  std::deque<int> answers;
};

State &state();
std::vector<Doc> sent();
std::vector<Doc> sentOf(const std::string &type);
std::vector<Attempt> attempts();
void script(const std::vector<int> &answers);
void clear();
Doc parse(const std::string &xml);

}  // namespace rec
