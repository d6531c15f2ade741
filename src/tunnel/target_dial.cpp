#include "tunnel/target_dial.hpp"

#include "common/format.hpp"

namespace quillmoth::tunnel {

common::Error TargetDialError(common::Deadline& deadline, const common::Error& err, const std::string& address) {
  deadline.Disarm();
  if (err && deadline.passed()) return common::Errorf("dial %s: no answer within %s", address, kTargetDialLimit);
  return err;
}

}  // namespace quillmoth::tunnel
