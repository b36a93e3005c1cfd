/*
 * Keeps item IDs as a tree with one level for each part between slashes. AddItem and RemoveItem
 * walk down from the element they are called on, part by part, creating or pruning branches.
 * Parents own their children and children point back without owning, which lets paths be built
 * upwards. An element can be an item and a branch at once, when "a" and then "a/b" are added.
 */
#include "opc_hda/server/browse_tree.h"

#include <algorithm>

namespace orv::hda {

std::string COpcBrowseElement::BrowsePath() const {
  if (!parent_) return {};
  return parent_->BrowsePath() + "/" + name_;
}

std::string COpcBrowseElement::ItemId() const {
  if (itemId_) return *itemId_;
  if (!parent_) return {};
  std::string parentId = parent_->ItemId();
  return parentId.empty() ? name_ : parentId + "/" + name_;
}

COpcBrowseElement* COpcBrowseElement::Child(std::string_view name) const {
  for (const auto& c : children_)
    if (c->name_ == name) return c.get();
  return nullptr;
}

COpcBrowseElement* COpcBrowseElement::Find(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const auto& c : children_) {
    const std::string& n = c->name_;
    if (path == n || (path.size() == n.size() + 1 && path.back() == '/' && path.substr(0, n.size()) == n))
      return c.get();
    // The slash after the name keeps "ab/c" from matching a child "a".
    if (path.size() > n.size() && path.substr(0, n.size()) == n && path[n.size()] == '/') {
      if (auto* found = c->Find(path.substr(n.size() + 1))) return found;
    }
  }
  return nullptr;
}

bool COpcBrowseElement::AddItem(std::string_view itemId) {
  COpcBrowseElement* node = this;
  std::string_view rest = itemId;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    COpcBrowseElement* child = node->Child(name);
    if (slash == std::string_view::npos) {
      // A branch takes the path too: after "a/b", adding "a" fails.
      if (child) return false;
      auto leaf = std::make_unique<COpcBrowseElement>(std::string(name), node);
      leaf->itemId_ = std::string(itemId);
      node->children_.push_back(std::move(leaf));
      return true;
    }
    if (!child) {
      node->children_.push_back(std::make_unique<COpcBrowseElement>(std::string(name), node));
      child = node->children_.back().get();
    }
    node = child;
    rest = rest.substr(slash + 1);
  }
}

bool COpcBrowseElement::RemoveItem(std::string_view itemId) {
  COpcBrowseElement* node = this;
  std::string_view rest = itemId;
  while (true) {
    const size_t slash = rest.find('/');
    COpcBrowseElement* child = node->Child(rest.substr(0, slash));
    if (!child) return false;
    if (slash == std::string_view::npos) break;
    node = child;
    rest = rest.substr(slash + 1);
  }
  COpcBrowseElement* leaf = node->Child(rest);
  // The elements below are still needed, so the element stays as a plain branch.
  if (leaf->HasChildren()) {
    leaf->itemId_.reset();
    return true;
  }
  // Remove the leaf, then every branch that it leaves empty (never the root).
  COpcBrowseElement* victim = leaf;
  while (victim->parent_) {
    COpcBrowseElement* parent = victim->parent_;
    auto& kids = parent->children_;
    kids.erase(std::find_if(kids.begin(), kids.end(), [&](const auto& c) { return c.get() == victim; }));
    // Removing a lone "a/b/c" takes c, b and a. If "a/b" is an item itself, b stays and the climb
    // ends there.
    if (!parent->parent_ || parent->HasChildren() || parent->itemId_) break;
    victim = parent;
  }
  return true;
}

}  // namespace orv::hda
