#include "ws/status_round.h"

#include <unordered_set>

namespace ws {

void CorrectVisitorStatuses(Hub& hub, const VisitorStatusStore& store) {
  std::vector<std::string> online;
  for (std::string& id : store.online()) {
    if (!id.empty()) online.push_back(std::move(id));
  }
  const std::vector<std::string> unheld = hub.Unheld(online);
  if (unheld.empty()) return;
  store.set(unheld, 0);
  // A connection registers before it stores its status 1, so a visitor not
  // held now stores its 1 after the 0 above. When the hub cannot tell (an
  // empty answer), everybody is put back: nobody goes offline on a guess.
  const std::vector<std::string> still = hub.Unheld(unheld);
  const std::unordered_set<std::string> gone(still.begin(), still.end());
  std::vector<std::string> back;
  for (const std::string& id : unheld) {
    if (!gone.count(id)) back.push_back(id);
  }
  if (!back.empty()) store.set(back, 1);
}

}  // namespace ws
