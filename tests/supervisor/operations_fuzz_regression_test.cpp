// The operations fuzz target's inputs (its seeds, the lines the operations
// tests use, and shapes that stress decoding) replayed through its own
// check; a violated rule aborts this test with its reason. Add every input
// the fuzzer finds here once the fault is fixed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks.h"

namespace tessary::fuzz {
namespace {

TEST(OperationsFuzzRegression, Inputs) {
  const std::vector<std::string> inputs = {
      "",
      "ping",
      "ping\n{\"ignored\":[1,2]}",
      "PING\n",
      "hello\n{\"token\":\"x\"}",
      "printer.print\n{\"printer\":\"Receipt\",\"data\":\"aGk=\"}",
      "printer.print\n{\"PRINTER\":\"Receipt\",\"Data\":\"aG\\r\\nk=\"}",
      "printer.print\n{\"printer\":\"R\",\"data\":\"\"}",
      "printer.print\n{\"printer\":\"R\",\"data\":\"aGk\"}",
      "printer.print\n{\"printer\":\"R\",\"data\":\"====\"}",
      "printer.print\n{\"printer\":\"R\",\"data\":\"QQ==QQ==\"}",
      "printer.print\n{\"printer\":\"R\",\"data\":\"aGk=\",\"DATA\":\"aGVsbG8=\"}",
      "printer.print\n{\"printer\":\"fail\",\"data\":\"aGVsbG8gd29ybGQ=\"}",
      "printer.print\n{\"printer\":1}",
      // A key whose escaped quote is followed by the text "data": not a data
      // member, so nothing is printed.
      "printer.print\n{\"PRINTER999\\nk=\":\"Receipt\",\"D\\nk=999\\\"data\":\""
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\"}",
      "printer.print\n",
      "printer.print\nnull",
      "printer.system_print\n{\"printer\":\"R\",\"file\":\"C:\\\\a.pdf\"}",
      "printer.system_print\n{\"printer\":\"fail\",\"file\":\"-x\"}",
      "printer.system_print\n[]",
      "printer.discover\n",
      "printer.status\nnull",
      "printer.status\n{\"printer\":\"gone\",\"TIMEOUTMS\":250}",
      "printer.status\n{\"printer\":\"usb-less\",\"timeoutMs\":-5}",
      "printer.status\n{\"printer\":\"fail\",\"timeoutMs\":0}",
      "printer.status\n{\"timeoutMs\":1.5}",
      "printer.status\n{\"timeoutMs\":9223372036854775807}",
      "printer.confirm\n{\"printer\":\"R\",\"since\":1700000000000,\"timeoutMs\":0}",
      "printer.confirm\n{\"printer\":\"R\",\"since\":-9223372036854775808,\"timeoutMs\":-1}",
      "printer.confirm\n{\"since\":\"now\"}",
      "printer.confirm\n{\"printer\":\"\\u0000\"}",
      "service.stop\n",
      "service.restart\n{\"x\":1}",
      std::string("printer.print\n{\"data\":\"") + std::string(4000, 'A') + "\"}",
  };
  for (const auto& input : inputs) checkOperation(input);
}

}  // namespace
}  // namespace tessary::fuzz
