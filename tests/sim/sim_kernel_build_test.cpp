// qel_add_kernel's output: the descriptor in the line layout the launch layer reads, and a kernel
// object without a soname (so each registration is its own load).
#include <elf.h>

#include "sim_test_support.h"

namespace qel_sim_test {
namespace {

// Checks what the kernel build wrote to disk: JSON descriptors and the kernel object; nothing is
// launched here. Descriptor() loads one descriptor by name, and the tests compare either the whole
// text, where key order, indentation and line breaks count, or single lines of it. The object test
// walks from the ELF header through the program headers into the dynamic entries. The tests share
// no state and can run in any order.
std::string Descriptor(const std::string& name)
{
    return ReadText(std::string(QEL_SIM_DESCRIPTOR_DIR) + "/" + name + ".json");
}

TEST(SimKernelBuild, DescriptorListsEveryWorkspaceOnItsOwnLine)
{
    EXPECT_EQ("{\n"
              "    \"binFileName\": \"two_ws_bin\",\n"
              "    \"binFileSuffix\": \".o\",\n"
              "    \"blockDim\": 8,\n"
              "    \"coreType\": \"VectorCore\",\n"
              "    \"intercoreSync\": 1,\n"
              "    \"kernelName\": \"print_records\",\n"
              "    \"magic\": \"RT_DEV_BINARY_MAGIC_ELF_AICUBE\",\n"
              "    \"workspace\": {\n"
              "        \"num\": 2,\n"
              "        \"size\":[\n"
              "            1024,\n"
              "            2048\n"
              "        ]\n"
              "    }\n"
              "}\n",
              Descriptor("two_ws"));
}

TEST(SimKernelBuild, DescriptorDefaultsAndASingleWorkspaceInListForm)
{
    // A single size stays in list form: "[" right after the colon, the size on the next line.
    EXPECT_EQ("{\n"
              "    \"binFileName\": \"sim_descriptor_one\",\n"
              "    \"binFileSuffix\": \".o\",\n"
              "    \"blockDim\": 1,\n"
              "    \"coreType\": \"AiCore\",\n"
              "    \"intercoreSync\": 0,\n"
              "    \"kernelName\": \"block_index\",\n"
              "    \"magic\": \"RT_DEV_BINARY_MAGIC_ELF_AIVEC\",\n"
              "    \"workspace\": {\n"
              "        \"num\": 1,\n"
              "        \"size\":[\n"
              "            4096\n"
              "        ]\n"
              "    }\n"
              "}\n",
              Descriptor("sim_descriptor_one"));
}

TEST(SimKernelBuild, DescriptorWithoutWorkspacesHasAnEmptyList)
{
    std::string text = Descriptor("sim_descriptor_none");
    EXPECT_NE(std::string::npos, text.find("        \"num\": 0,\n        \"size\":[\n        ]\n")) << text;
}

// CMake's if() reads N, NO, OFF, FALSE and IGNORE as false, so a generator that tests an option's
// truth instead of its presence would replace these values with defaults.
TEST(SimKernelBuild, NamesThatCMakeTakesForFalseAreKept)
{
    std::string text = Descriptor("no");
    EXPECT_NE(std::string::npos, text.find("    \"binFileName\": \"n\",\n")) << text;
    EXPECT_NE(std::string::npos, text.find("    \"coreType\": \"IGNORE\",\n")) << text;
    EXPECT_NE(std::string::npos, text.find("    \"kernelName\": \"off\",\n")) << text;
    EXPECT_NE(std::string::npos, text.find("    \"magic\": \"FALSE\",\n")) << text;
}

TEST(SimKernelBuild, KernelObjectHasNoSoname)
{
    std::vector<char> bytes = KernelBytes();
    Elf64_Ehdr header;
    // The size is checked before the copy, so a truncated object fails the test instead of being
    // read past its end.
    ASSERT_GE(bytes.size(), sizeof(header));
    std::memcpy(&header, bytes.data(), sizeof(header));
    ASSERT_EQ(ET_DYN, header.e_type);
    bool sawDynamic = false;
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        // The index is widened before multiplying. With e_phoff 64 and e_phentsize 56, header 2
        // starts at 64 + 2 * 56 = 176.
        uint64_t at = header.e_phoff + static_cast<uint64_t>(i) * header.e_phentsize;
        ASSERT_LE(at + sizeof(ph), bytes.size());
        std::memcpy(&ph, bytes.data() + at, sizeof(ph));
        if (ph.p_type != PT_DYNAMIC) {
            continue;
        }
        sawDynamic = true;
        ASSERT_LE(ph.p_offset + ph.p_filesz, bytes.size());
        // Steps in whole entries, so a trailing partial entry is not read; DT_NULL ends the table
        // earlier.
        for (uint64_t d = 0; d + sizeof(Elf64_Dyn) <= ph.p_filesz; d += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            std::memcpy(&entry, bytes.data() + ph.p_offset + d, sizeof(entry));
            EXPECT_NE(DT_SONAME, entry.d_tag);
            if (entry.d_tag == DT_NULL) {
                break;
            }
        }
    }
    // Without a dynamic segment the soname check above would never run and the test would pass for
    // nothing.
    EXPECT_TRUE(sawDynamic);
}

}  // namespace
}  // namespace qel_sim_test
