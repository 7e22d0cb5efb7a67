#include "engine/action.hpp"

ActionList::~ActionList() {
  // Deleted in order from the head, without recursion: the number of actions is not limited.
  while (head != nullptr) {
    Action* next = head->next;
    delete head;
    head = next;
  }
}

void ActionList::append(std::unique_ptr<Action> action) {
  Action* added = action.release();
  if (tail == nullptr) {
    head = added;
  } else {
    tail->next = added;
  }
  tail = added;
  ++count;
}
