#include "linux_face/behaviour_words.h"

#include <algorithm>

namespace sim::linux_face {

std::vector<std::string> offered(const PowerSupplyOptions& options) {
  std::vector<std::string> words = {"auto", "inhibit-charge"};
  if (options.forceDischarge) words.push_back("force-discharge");
  return words;
}

bool offers(const PowerSupplyOptions& options, const std::string& word) {
  std::vector<std::string> words = offered(options);
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool takes(const PowerSupplyOptions& options, const std::string& word) {
  return word != "inhibit-charge" && !options.refused.count(word) && offers(options, word);
}

}  // namespace sim::linux_face
