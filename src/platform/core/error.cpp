#include "platform/core/error.hpp"

namespace brivel::platform {

struct Error::Node {
  std::string message;
  std::vector<std::shared_ptr<const Node>> causes;
  std::optional<std::string> kind;
  std::optional<UpstreamDetail> upstream;
};

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node_ = std::move(node);
}

Error Error::Wrap(std::string_view context) const {
  auto node = std::make_shared<Node>();
  node->message.reserve(context.size() + 2 + node_->message.size());
  node->message.append(context).append(": ").append(node_->message);
  node->causes.push_back(node_);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithCause(std::string message, Error cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->causes.push_back(std::move(cause.node_));
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithKind(std::string kind, Error cause) {
  auto node = std::make_shared<Node>();
  node->message = kind + " error: " + cause.node_->message;
  node->kind = std::move(kind);
  node->causes.push_back(std::move(cause.node_));
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithUpstream(std::string message, UpstreamDetail detail, std::optional<Error> cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->upstream = std::move(detail);
  if (cause) node->causes.push_back(std::move(cause->node_));
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Join(std::vector<Error> errors) {
  auto node = std::make_shared<Node>();
  for (auto& e : errors) {
    if (!node->message.empty()) node->message += '\n';
    node->message += e.node_->message;
    node->causes.push_back(std::move(e.node_));
  }
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

const std::string& Error::Message() const { return node_->message; }

std::optional<Error> Error::Cause() const {
  if (node_->causes.empty()) return std::nullopt;
  return Error(node_->causes.front());
}

template <typename Pred>
std::shared_ptr<const Error::Node> Error::FindNode(Pred pred) const {
  // Depth first through every branch of a joined error: a node, then each of
  // its causes in order, each with everything below it.
  std::vector<std::shared_ptr<const Node>> stack{node_};
  while (!stack.empty()) {
    std::shared_ptr<const Node> n = std::move(stack.back());
    stack.pop_back();
    if (pred(*n)) return n;
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(*it);
  }
  return nullptr;
}

bool Error::Is(const Error& target) const {
  const Node* want = target.node_.get();
  return FindNode([want](const Node& n) { return &n == want; }) != nullptr;
}

std::optional<std::string> Error::Kind() const {
  auto n = FindNode([](const Node& x) { return x.kind.has_value(); });
  if (!n) return std::nullopt;
  return n->kind;
}

bool Error::HasOwnKind() const { return node_->kind.has_value(); }

std::optional<Error::UpstreamNode> Error::FindUpstream() const {
  auto n = FindNode([](const Node& x) { return x.upstream.has_value(); });
  if (!n) return std::nullopt;
  UpstreamNode out{*n->upstream, std::nullopt};
  if (!n->causes.empty()) out.cause = Error(n->causes.front());
  return out;
}

std::optional<Error> Error::FindKinded() const {
  auto n = FindNode([](const Node& x) { return x.kind.has_value(); });
  if (!n) return std::nullopt;
  return Error(n);
}

}  // namespace brivel::platform
