// Components: named objects owned by another component, which destroys them with itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace rn::forms {

class TObject {
 public:
  virtual ~TObject() = default;
};

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  TComponent* Owner() const { return owner_; }
  TComponent* FindComponent(const std::string& name) const;
  const std::vector<TComponent*>& Components() const { return components_; }
  // Destroys the owned components, newest first. A form calls it before its own parts go.
  void DestroyComponents();

 private:
  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> components_;  // owned, destroyed in reverse order of creation
};

}  // namespace rn::forms
