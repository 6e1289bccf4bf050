/*
 * Counts live objects by name in a flat vector whose nodes refer to their parent by index, with -1
 * for the root. Nodes are only appended and stay in place even at count 0, which keeps those
 * indexes valid. ObjectInitialized and ObjectTerminated move the counts, QueryUnload consults
 * them, and Render walks the tree from the root.
 */
#include "shell/InstanceCounters.h"

#include "common/Error.h"

namespace quillmark {

int InstanceCounters::Find(std::string_view key) const {
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].key == key) return static_cast<int>(i);
  return -1;
}

void InstanceCounters::ObjectInitialized(std::string_view sInitObject, std::string_view vntParent) {
  int node = Find(sInitObject);
  if (node < 0) {
    // The parent is looked up before the node is added, so its index is below the child's and the
    // tree can hold no cycle. For a name already known, vntParent is ignored.
    nodes_.push_back(Node{std::string(sInitObject), 0, vntParent.empty() ? -1 : Find(vntParent)});
    node = static_cast<int>(nodes_.size()) - 1;
  }
  ++nodes_[static_cast<size_t>(node)].count;
  visible_ = true;
}

void InstanceCounters::ObjectTerminated(std::string_view sTermObject) {
  const int node = Find(sTermObject);
  if (node < 0) throw Error::AbsentKey();
  --nodes_[static_cast<size_t>(node)].count;
}

bool InstanceCounters::QueryUnload(bool byUser, std::string* refusal) {
  if (byUser) {
    for (const auto& n : nodes_)
      if (n.count > 0) {
        if (refusal) *refusal = kRefusal;
        return false;
      }
  }
  visible_ = false;
  return true;
}

std::string InstanceCounters::NodeText(std::string_view key) const {
  const int node = Find(key);
  if (node < 0) return {};
  const Node& n = nodes_[static_cast<size_t>(node)];
  return n.key + ": " + std::to_string(n.count);
}

void InstanceCounters::RenderChildren(int parent, int depth, std::string& out) const {
  // Siblings come out in the order they were added. A root "Server" with count 1 and a child
  // "Terminal" with count 3 give "Server: 1", then "  Terminal: 3".
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].parent != parent) continue;
    out.append(static_cast<size_t>(depth) * 2, ' ');
    out += NodeText(nodes_[i].key) + "\n";
    RenderChildren(static_cast<int>(i), depth + 1, out);
  }
}

std::string InstanceCounters::Render() const {
  std::string out;
  RenderChildren(-1, 0, out);
  return out;
}

}  // namespace quillmark
