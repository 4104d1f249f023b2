// Errors as values: an immutable, cheaply copied chain of error nodes.
//
// Every node has a message; a node may wrap one cause (or several, for a
// joined error). A node may carry an application-error kind or the detail of
// what an outside HTTP service answered; both are found anywhere in the chain.
// Sentinel errors are compared by identity, so a wrapped sentinel is still
// recognised with Is().
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivel::platform {

// What an outside HTTP service answered when a failure came from it.
struct UpstreamDetail {
  std::string service;
  int http_status = 0;
  std::string request_id;
  std::string response;  // sanitised body text

  bool operator==(const UpstreamDetail&) const = default;
};

class Error {
 public:
  // A plain error with a message and no cause.
  explicit Error(std::string message);

  // A new sentinel: compare with Is(); its identity survives copies.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // This error's message after `context` and a colon, with this error as the
  // cause.
  [[nodiscard]] Error Wrap(std::string_view context) const;

  // An error with its own full message that keeps `cause` in the chain
  // (for texts where the cause does not simply follow a colon).
  [[nodiscard]] static Error WithCause(std::string message, Error cause);

  // An error whose message is `kind + " error: " + cause` and which carries
  // the kind; built by the application-error package.
  [[nodiscard]] static Error WithKind(std::string kind, Error cause);

  // An error that annotates `cause` with an upstream answer. The message is
  // built from the cause and the detail by the caller (see apperror).
  [[nodiscard]] static Error WithUpstream(std::string message, UpstreamDetail detail,
                                          std::optional<Error> cause);

  // Several errors at once; the message joins theirs with line breaks.
  [[nodiscard]] static Error Join(std::vector<Error> errors);

  [[nodiscard]] const std::string& Message() const;

  // The direct cause, if any (the first one for a joined error).
  [[nodiscard]] std::optional<Error> Cause() const;

  // True when `target` (a sentinel) is this error or anywhere in its chain.
  [[nodiscard]] bool Is(const Error& target) const;

  // The kind of the first node in the chain that carries one.
  [[nodiscard]] std::optional<std::string> Kind() const;

  // True when this very node (not the chain) carries a kind.
  [[nodiscard]] bool HasOwnKind() const;

  // The first node in the chain that carries an upstream detail: its detail
  // and its cause.
  struct UpstreamNode;
  [[nodiscard]] std::optional<UpstreamNode> FindUpstream() const;

  // The first node in the chain that carries a kind, as an error.
  [[nodiscard]] std::optional<Error> FindKinded() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  // The first node, depth first through every cause, for which pred holds.
  template <typename Pred>
  std::shared_ptr<const Node> FindNode(Pred pred) const;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::UpstreamNode {
  UpstreamDetail detail;
  std::optional<Error> cause;
};

// A value or an error. Marked [[nodiscard]] on the type, so every function
// returning one is must-use; the build turns the warning into an error. A
// result that is deliberately ignored says so with a (void) cast.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// `return Fail(err);` from a function that returns Result<T> or Status.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline Status Ok() { return {}; }

}  // namespace brivel::platform
