#pragma once
// The instance monitor: live object counts by name, kept as a tree and
// rendered as text (there is no window system to show it in).

#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

class InstanceCounters {
 public:
  static constexpr const char* kCaption = "QuillmarkInstances";
  static constexpr const char* kRefusal = "Cannot close this form";

  // One more live instance of `sInitObject`; a new node goes under the node
  // keyed `vntParent` (the root when empty or unknown). Shows the monitor.
  void ObjectInitialized(std::string_view sInitObject, std::string_view vntParent = {});
  // One live instance less; fails when the name has no node.
  void ObjectTerminated(std::string_view sTermObject);

  // A close asked for by the user is refused while any count is above 0;
  // `refusal` then holds the message shown. Other closes always succeed.
  bool QueryUnload(bool byUser, std::string* refusal = nullptr);

  bool Visible() const { return visible_; }
  // The node's text ("Terminal: 3"), or empty when there is no such node.
  std::string NodeText(std::string_view key) const;
  // The whole tree, one node per line, children indented by two spaces.
  std::string Render() const;

 private:
  struct Node {
    std::string key;
    long count = 0;
    int parent = -1;
  };
  int Find(std::string_view key) const;
  void RenderChildren(int parent, int depth, std::string& out) const;

  std::vector<Node> nodes_;
  bool visible_ = false;
};

}  // namespace quillmark
