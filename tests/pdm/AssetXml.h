#pragma once

#include <string>
#include <utility>
#include <vector>

// An asset element built field by field: a valid ZIP asset with relative paths to start from.
// Field contents are written as they stand, so they may hold child elements.
class AssetXml {
 public:
  AssetXml() {
    set("asset_type", "ZIP");
    set("validation_data_rel_url", "/validation.xml");
    set("asset_rel_path", "/pkg.zip");
    set("sequence_no", "1");
    set("asset_size", "100");
  }
  AssetXml& set(const std::string& name, const std::string& content) {
    for (auto& field : fields_) {
      if (field.first == name) {
        field.second = content;
        return *this;
      }
    }
    fields_.emplace_back(name, content);
    return *this;
  }
  AssetXml& drop(const std::string& name) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
      if (it->first == name) {
        fields_.erase(it);
        break;
      }
    }
    return *this;
  }
  std::string text() const {
    std::string xml = "<asset>";
    for (const auto& field : fields_)
      xml += "<" + field.first + ">" + field.second + "</" + field.first + ">";
    return xml + "</asset>";
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// An action element: its name, sequence number and any extra children.
inline std::string ActionXml(const std::string& name, const std::string& sequence,
                             const std::string& extra = "") {
  return "<action><name>" + name + "</name><type>sync</type><sequence_no>" + sequence +
         "</sequence_no>" + extra + "</action>";
}
