#pragma once

#include "support/secret_service_session.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tessil::test {

// The desktop's prompter as the test keyring sees it: it owns the system
// prompter's name on the test bus, where gnome-keyring shows the prompt that
// unlocks a keyring, and answers each prompt the way a person at the desktop
// would: by typing the keyring's password or by dismissing the prompt. The
// password crosses the bus sealed, in the prompters' own secret exchange.
class KeyringPrompter {
 public:
  enum class Answer { Password, Dismiss };

  // Null, with the reason in `error`, when the bus refused it. Each prompt is
  // answered `after` it was shown.
  static std::unique_ptr<KeyringPrompter> start(const SecretServiceSession& session, Answer answer,
                                                std::chrono::milliseconds after, std::string* error);
  // A person who has stepped away: each prompt stays up, unanswered, until
  // the test calls `answer`.
  static std::unique_ptr<KeyringPrompter> start_holding(const SecretServiceSession& session, std::string* error);
  ~KeyringPrompter();
  KeyringPrompter(const KeyringPrompter&) = delete;
  KeyringPrompter& operator=(const KeyringPrompter&) = delete;

  // Answers every prompt that is up (a holding prompter's); later prompts are held again.
  void answer(Answer answer);

  // Prompts shown so far.
  std::size_t prompts() const;
  // True once more than `seen` prompts were shown; false when `limit` passed first.
  bool wait_for_prompt_after(std::size_t seen, std::chrono::milliseconds limit) const;

  struct State;  // shared with the prompter's own thread

 private:
  KeyringPrompter() = default;
  static std::unique_ptr<KeyringPrompter> start_with(const SecretServiceSession& session, Answer answer,
                                                     std::chrono::milliseconds after, bool holding,
                                                     std::string* error);
  std::shared_ptr<State> state_;
};

}  // namespace tessil::test
