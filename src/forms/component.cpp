// Ownership of components.
#include "forms/component.h"

#include <algorithm>

namespace rn::forms {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  // Registering with the owner makes the owner's destructor delete this component.
  if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_) std::erase(owner_->components_, this);
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* last = components_.back();
    components_.pop_back();
    // Clearing owner_ first keeps the child's destructor from erasing itself from the vector that
    // is being drained here.
    last->owner_ = nullptr;
    delete last;
  }
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  // Only direct components are searched; the first match in creation order wins, and nullptr means
  // none matched.
  for (TComponent* c : components_)
    if (c->name_ == name) return c;
  return nullptr;
}

}  // namespace rn::forms
