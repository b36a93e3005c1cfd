#pragma once
// The tree of item IDs split at "/": leaves carry an item ID, inner nodes are branches.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::hda {

class COpcBrowseElement {
 public:
  explicit COpcBrowseElement(std::string name = {}, COpcBrowseElement* parent = nullptr)
      : name_(std::move(name)), parent_(parent) {}

  const std::string& Name() const { return name_; }
  COpcBrowseElement* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<COpcBrowseElement>>& Children() const { return children_; }
  bool HasChildren() const { return !children_.empty(); }

  // "/" + names from the root; the root's path is empty.
  std::string BrowsePath() const;
  // The stored item ID, else the ID the element's path gives.
  std::string ItemId() const;
  // The element at `path` below this one (leading "/" ignored, one trailing "/" allowed).
  COpcBrowseElement* Find(std::string_view path);

  // Adds the item's path, creating branches; false when the path is taken already.
  bool AddItem(std::string_view itemId);
  // Removes the item's leaf and the branches it leaves empty; false when it is not there.
  bool RemoveItem(std::string_view itemId);

 private:
  COpcBrowseElement* Child(std::string_view name) const;

  std::string name_;
  COpcBrowseElement* parent_;
  std::optional<std::string> itemId_;
  std::vector<std::unique_ptr<COpcBrowseElement>> children_;
};

}  // namespace orv::hda
