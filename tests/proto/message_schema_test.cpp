// The manager protocol schema: its compiled form and the wire bytes of messages the client builds.
#include "Message.pb.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Copies the wire form into a byte vector so that tests can compare it with a list of numbers. A
// failed serialisation is recorded as a test failure but does not stop the caller.
std::vector<uint8_t> bytes_of(const google::protobuf::MessageLite& m)
{
    std::string s;
    EXPECT_TRUE(m.SerializeToString(&s));
    return {s.begin(), s.end()};
}

TEST(Message_Schema, file_descriptor_has_the_fixed_size_and_layout)
{
    const google::protobuf::FileDescriptor* file = Message::descriptor()->file();
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_EQ(proto.ByteSizeLong(), 12100u);
    EXPECT_EQ(descriptor_table_Message_2eproto.size, 12100);
    // This count includes nested message types, while message_type_count() below counts top-level
    // ones: 73 against 69 leaves four nested.
    EXPECT_EQ(descriptor_table_Message_2eproto.num_messages, 73);

    EXPECT_EQ(file->name(), "Message.proto");
    EXPECT_EQ(file->package(), "");
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->options().java_outer_classname(), "MessageProto");
    EXPECT_TRUE(file->options().cc_enable_arenas());
    ASSERT_EQ(file->message_type_count(), 69);
    // Descriptor indexes follow the order of declaration in the schema, so these four checks also
    // notice a message inserted or moved between them.
    EXPECT_EQ(file->message_type(0)->name(), "GetDirRequest");
    EXPECT_EQ(file->message_type(39)->name(), "DirMD5");
    EXPECT_EQ(file->message_type(61)->name(), "Request");
    EXPECT_EQ(file->message_type(68)->name(), "Message");

    const std::vector<std::string> enums = {"MSG_TYPE", "Role", "MigrateMode", "BackupMode", "BackupDate",
                                            "InstanceStatus", "OSTYPE", "TransferStatus", "BatchOperateType"};
    // Has to be an ASSERT: the loop below indexes the file's enumerations by the length of this
    // list.
    ASSERT_EQ(file->enum_type_count(), static_cast<int>(enums.size()));
    for (size_t i = 0; i < enums.size(); ++i) EXPECT_EQ(file->enum_type(static_cast<int>(i))->name(), enums[i]);
    EXPECT_EQ(file->enum_type(0)->value_count(), 79);

    // Only the three declared optional fields have explicit presence.
    int explicit_presence = 0;
    for (int m = 0; m < file->message_type_count(); ++m) {
        const auto* d = file->message_type(m);
        for (int f = 0; f < d->field_count(); ++f) {
            const auto* fd = d->field(f);
            // Singular message fields have presence in proto3 without being declared optional, so
            // they are left out of the count. A scalar member of a oneof would be counted.
            if (!fd->is_repeated() && fd->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE &&
                fd->has_presence())
                ++explicit_presence;
        }
    }
    EXPECT_EQ(explicit_presence, 3);
}

TEST(Message_Schema, enumeration_names)
{
    EXPECT_EQ(MSG_TYPE_Name(Heartbeat_Request), "Heartbeat_Request");
    EXPECT_EQ(MSG_TYPE_Name(Rename_Request), "Rename_Request");
    EXPECT_EQ(InstanceStatus_Name(INSTANCE_RUNNING), "INSTANCE_RUNNING");
    EXPECT_EQ(MigrateMode_Name(PULL), "PULL");
    // A number without an enumerator gives an empty name, so callers that log names must expect
    // "".
    EXPECT_EQ(InstanceStatus_Name(static_cast<InstanceStatus>(9)), "");
}

TEST(Message_Schema, explicit_presence_writes_false)
{
    GetDirRequest get_dir;
    get_dir.set_show_hidden(false);
    // 24 is 3 << 3 with wire type 0, so field 3 as a varint, followed by the value 0.
    EXPECT_EQ(bytes_of(get_dir), (std::vector<uint8_t>{24, 0}));

    GetDirRequest parsed;
    // The explicit length is needed because the second byte is NUL, where a plain C string would
    // end.
    ASSERT_TRUE(parsed.ParseFromString(std::string("\x18\x00", 2)));
    EXPECT_TRUE(parsed.has_show_hidden());
    EXPECT_FALSE(parsed.show_hidden());

    SendDirRequest send_dir;
    send_dir.set_get_detail(false);
    // This field has no explicit presence: false equals the default and leaves no bytes.
    EXPECT_TRUE(bytes_of(send_dir).empty());

    MigrateInstance inst;
    inst.set_follow_delete(false);
    // The tag takes two bytes: 0x28 + (1 << 7) = 168 = 21 << 3, so field 21 as a varint.
    EXPECT_EQ(bytes_of(inst), (std::vector<uint8_t>{0xA8, 0x01, 0x00}));
}

TEST(Message_Schema, request_fields_use_their_numbers)
{
    Request rename_only;
    rename_only.mutable_rename();
    // Calling mutable_rename() is enough to make the empty submessage present. 0x0A + (2 << 7) =
    // 266 = 33 << 3 | 2, so field 33, length-delimited, with length 0.
    EXPECT_EQ(bytes_of(rename_only), (std::vector<uint8_t>{0x8A, 0x02, 0x00}));

    Request modify;
    modify.mutable_modify_instance();
    // 0x02 + (1 << 7) = 130 = 16 << 3 | 2, so field 16.
    EXPECT_EQ(bytes_of(modify), (std::vector<uint8_t>{0x82, 0x01, 0x00}));

    // A heartbeat: msg_type 3 and a request holding an empty heartbeat; nothing else.
    Message heartbeat;
    heartbeat.set_msg_type(Heartbeat_Request);
    heartbeat.mutable_request()->mutable_heartbeat();
    EXPECT_EQ(bytes_of(heartbeat), (std::vector<uint8_t>{0x08, 0x03, 0x2A, 0x02, 0x12, 0x00}));

    Message stop;
    stop.set_msg_type(Set_Sync_Status_Request);
    stop.set_sequence("h-1");
    auto* set_sync = stop.mutable_request()->mutable_set_sync();
    set_sync->set_instance_id(7);
    set_sync->set_status(INSTANCE_RUNNING);
    stop.set_version("3.3.3");
    // Field 5 holds the request in 5 bytes: a two-byte tag (0xEA 0x01 is field 29), the length 2,
    // then instance id 7. The status adds nothing because INSTANCE_RUNNING is the zero value. The
    // version follows as field 8.
    EXPECT_EQ(bytes_of(stop), (std::vector<uint8_t>{0x08, 66, 0x12, 3, 'h', '-', '1', 0x2A, 5, 0xEA, 0x01, 2, 0x08,
                                                     7, 0x42, 5, '3', '.', '3', '.', '3'}));
}

TEST(Message_Schema, packed_ids_and_default_enumeration)
{
    BatchOperateRequest batch;
    batch.set_operatetype(START);
    batch.add_instance_id(3);
    batch.add_instance_id(300);
    batch.add_instance_id(-1);
    // START is the zero value and is not written. The ids are packed behind one tag and the length
    // 13: one byte for 3, two for 300 (0x2C + 2 * 128) and ten for -1, which is sign-extended to
    // 64 bits before it is encoded.
    std::vector<uint8_t> expected = {0x12, 13, 3, 0xAC, 0x02};
    for (int i = 0; i < 9; ++i) expected.push_back(0xFF);
    expected.push_back(0x01);
    EXPECT_EQ(bytes_of(batch), expected);

    // Unpacked single elements parse to the same list.
    BatchOperateRequest unpacked;
    // Here each element carries its own varint tag, 0x10, instead of the packed 0x12.
    ASSERT_TRUE(unpacked.ParseFromString(std::string("\x10\x03\x10\xAC\x02", 5)));
    ASSERT_EQ(unpacked.instance_id_size(), 2);
    EXPECT_EQ(unpacked.instance_id(1), 300);
}

TEST(Message_Schema, signed_zero_and_unknown_values_survive)
{
    MigrateInstance inst;
    inst.set_instance_progress(-0.0);
    // Negative zero differs from the default in its bits, so it is written: one tag byte and eight
    // bytes of double.
    EXPECT_EQ(bytes_of(inst).size(), 9u);
    inst.set_instance_progress(0.0);
    EXPECT_TRUE(bytes_of(inst).empty());

    // status 9 names no value: kept and written back.
    MigrateInstance odd;
    ASSERT_TRUE(odd.ParseFromString(std::string("\x40\x09", 2)));
    // Proto3 enumerations are open, so the parser stores the number in the field itself.
    EXPECT_EQ(static_cast<int>(odd.status()), 9);
    EXPECT_EQ(bytes_of(odd), (std::vector<uint8_t>{0x40, 0x09}));

    // A field of a newer schema survives parse and serialise.
    VpnConnectNotify vpn;
    ASSERT_TRUE(vpn.ParseFromString(std::string("\x08\x01\x10\x05", 4)));
    // Field 2 is unknown to this message; the parser keeps its bytes and the serialiser puts them
    // out after the known fields.
    EXPECT_EQ(bytes_of(vpn), (std::vector<uint8_t>{0x08, 0x01, 0x10, 0x05}));
}

TEST(Message_Schema, utf8_checked_in_strings_not_in_bytes)
{
    DeletePathRequest path;
    // 0xFF cannot occur in UTF-8, and proto3 checks string fields while parsing, so the whole
    // message is refused.
    EXPECT_FALSE(path.ParseFromString(std::string("\x12\x01\xFF", 3)));
    Response bad_string;
    // The same byte is accepted here because error_describe is a bytes field, which carries no
    // encoding rule.
    EXPECT_TRUE(bad_string.ParseFromString(std::string("\x1A\x01\xFF", 3)));
    EXPECT_EQ(bad_string.error_describe(), std::string("\xFF"));
}

TEST(Message_Schema, absent_parts_read_as_defaults)
{
    Message m;
    EXPECT_FALSE(m.has_request());
    // A getter on an absent submessage returns its shared default instance, so chained reads need
    // no null check and do not make the parts present.
    EXPECT_EQ(m.request().stop_instance().instance_id(), 0);
    EXPECT_EQ(m.request().rename().new_path(), "");
    EXPECT_FALSE(m.response().result());
}

}  // namespace
