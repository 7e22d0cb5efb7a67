// The codec's field tables beside website.proto as libprotobuf compiles it: every field that the
// schema declares is a row of its message's table with the same number, name, type and label,
// every row is a field of the schema, and so on down through the nested messages. A field added
// to the schema and not to its table fails here.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include "messages/website_fields.hpp"
#include "website.pb.h"

namespace sentrel::messages {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The schema's type that each kind stands for.
FieldDescriptor::Type schema_type(fields::Uint64Kind) { return FieldDescriptor::TYPE_UINT64; }
FieldDescriptor::Type schema_type(fields::Uint32Kind) { return FieldDescriptor::TYPE_UINT32; }
FieldDescriptor::Type schema_type(fields::BoolKind) { return FieldDescriptor::TYPE_BOOL; }
template <class Enum>
FieldDescriptor::Type schema_type(fields::EnumKind<Enum>) {
  return FieldDescriptor::TYPE_ENUM;
}
FieldDescriptor::Type schema_type(fields::StringKind) { return FieldDescriptor::TYPE_STRING; }
FieldDescriptor::Type schema_type(fields::BytesKind) { return FieldDescriptor::TYPE_BYTES; }
FieldDescriptor::Type schema_type(fields::MessageKind) { return FieldDescriptor::TYPE_MESSAGE; }

// What a member holds: its element type, and whether it is a list.
template <class Member>
struct Holds {
  using Element = Member;
  static constexpr bool repeated = false;
};
template <class Element_>
struct Holds<std::vector<Element_>> {
  using Element = Element_;
  static constexpr bool repeated = true;
};
template <class Element_>
struct Holds<std::optional<Element_>> {
  using Element = Element_;
  static constexpr bool repeated = false;
};

template <class Message>
void expect_table_is_schema(const Descriptor& schema);

template <class Kind, class Owner, class Member>
void expect_row_is_field(const fields::Field<Kind, Owner, Member>& row,
                         const FieldDescriptor& field) {
  EXPECT_EQ(row.name, field.name());
  EXPECT_EQ(schema_type(row.kind), field.type()) << field.name();
  EXPECT_EQ(Holds<Member>::repeated, field.is_repeated()) << field.name();
  if constexpr (std::is_same_v<Kind, fields::MessageKind>) {
    expect_table_is_schema<typename Holds<Member>::Element>(*field.message_type());
  }
}

void expect_row_is_field(const fields::NeverFilled& row, const FieldDescriptor& field) {
  EXPECT_EQ(row.name, field.name());
}

template <class Message>
void expect_table_is_schema(const Descriptor& schema) {
  SCOPED_TRACE(schema.full_name());
  EXPECT_EQ(fields::Table<Message>::name, schema.name());
  std::set<int> numbers_in_table;
  fields::for_each_field<Message>([&](const auto& row) {
    numbers_in_table.insert(static_cast<int>(row.number));
    const FieldDescriptor* field = schema.FindFieldByNumber(static_cast<int>(row.number));
    if (field == nullptr) {
      ADD_FAILURE() << "the table's field " << row.number << " (" << row.name
                    << ") is not in the schema";
      return;
    }
    expect_row_is_field(row, *field);
  });
  for (int i = 0; i < schema.field_count(); ++i) {
    const FieldDescriptor& field = *schema.field(i);
    EXPECT_TRUE(numbers_in_table.contains(field.number()))
        << "field " << field.number() << " (" << field.name() << ") is missing from the table";
  }
}

TEST(FieldTables, StateEveryFieldOfTheSchema) {
  expect_table_is_schema<WebsiteRequest>(*sentrel::monitor::WebsiteRequest::descriptor());
  expect_table_is_schema<WebsiteResponse>(*sentrel::monitor::WebsiteResponse::descriptor());
}

}  // namespace
}  // namespace sentrel::messages
