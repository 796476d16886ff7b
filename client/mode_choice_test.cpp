#include "client/mode_choice.h"

#include <gtest/gtest.h>

namespace varnelle::client {
namespace {

// The local refusal before a control request is sent: "auto" always goes,
// a mode goes only where the status offers it, and a status that names no
// offered modes (an older daemon, no battery yet) leaves it to the daemon.
TEST(Refusal, AModeTheMachineDoesNotOfferIsRefusedNamingWhatItOffers) {
  Status thinkpad;
  thinkpad.offered = {"band", "thresholds"};
  Status unknown;
  Status none;  // offered is empty either way: not known, so nothing refused
  struct Case {
    const Status* status;
    const char* word;
    std::optional<std::string> refused;
  } cases[] = {
      {&thinkpad, "auto", std::nullopt},
      {&thinkpad, "band", std::nullopt},
      {&thinkpad, "thresholds", std::nullopt},
      {&thinkpad, "hold", "hold is not offered here. This battery offers only: band, thresholds."},
      {&thinkpad, "charge-type",
       "charge-type is not offered here. This battery offers only: band, thresholds."},
      {&unknown, "hold", std::nullopt},
      {&none, "auto", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(*c.status, c.word), c.refused) << c.word;
  }
}

TEST(OffersText, NamesTheModesOrSaysThereAreNone) {
  EXPECT_EQ(offersText({"hold"}), "This battery offers only: hold");
  EXPECT_EQ(offersText({}), "This battery offers no control Varnelle can use");
}

// The words the command line takes are the modes' own words and "auto",
// and the request carries the word as typed.
TEST(ControlRequest, CarriesTheWord) {
  for (const std::string& word : controlWords()) {
    EXPECT_TRUE(word == "auto" || modeFromWord(word)) << word;
    const Request request = controlRequest(word);
    EXPECT_EQ(request.kind(), Action::control);
    EXPECT_EQ(request.mode, std::optional<std::string>(word));
    EXPECT_FALSE(request.settings);
  }
  EXPECT_EQ(controlWords().size(), 5u) << "auto and the four modes";
}

// The daemon's answer to a control request: the choice is taken when the
// reply's settings carry it; a refusal records no error, so it shows only
// as a choice not stored (or one the reply says the machine lacks).
TEST(NotTaken, TheReplySettingsTellWhetherTheChoiceWasStored) {
  struct Case {
    const char* word;
    std::optional<ControlMode> stored;
    std::vector<std::string> offered;
    const char* message;
    std::optional<std::string> refused;
  } cases[] = {
      {"hold", ControlMode::hold, {"band", "hold"}, "Holding", std::nullopt},
      {"hold", ControlMode::hold, {}, "Holding", std::nullopt},
      {"auto", std::nullopt, {"band"}, "Charging to 80%", std::nullopt},
      {"hold",
       std::nullopt,
       {"band", "thresholds"},
       "This battery offers only: band, thresholds",
       "This battery offers only: band, thresholds"},
      {"auto",
       ControlMode::thresholds,
       {"band", "thresholds"},
       "Charging to 80%",
       "Charging to 80%"},
      // An old choice of the same mode, which the machine no longer offers.
      {"hold", ControlMode::hold, {"thresholds"}, "", "This battery offers only: thresholds."},
  };
  for (const Case& c : cases) {
    Status reply;
    reply.cycle.settings.mode = c.stored;
    reply.offered = c.offered;
    reply.message = c.message;
    EXPECT_EQ(notTaken(reply, c.word), c.refused) << c.word << " / " << c.message;
  }
}

}  // namespace
}  // namespace varnelle::client
