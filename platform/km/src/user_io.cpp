// The user-mode view of the I/O manager: opening device interface paths, control requests with
// the buffer handling of each transfer method, and closing handles.
#include "sim/user_io.h"

#include <cstring>

#include "io_internal.h"
#include "km/irql.h"
#include "km/mdl.h"
#include "sim/io_control.h"
#include "sim/runtime.h"
#include "user_process_internal.h"

namespace sim::user {
namespace {

constexpr size_t kMaximumNameBytes = 0xFFFE;
constexpr ACCESS_MASK kFileAllAccess = 0x001F01FF;

// What a file handle stands for in a process's table: nothing a driver can reference by it.
class FileHandleObject final : public sim::KernelObject {
public:
    const char* TypeName() const override { return "File"; }
};

// Builds a request from user mode on the file, lets `prepare` fill its parameters, sends it
// from the calling thread and waits for its completion.
template <typename Prepare>
sim::io::Completion SendOnFile(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR majorFunction, Prepare prepare) {
    sim::io::Request request(device, majorFunction);
    request.Irp()->RequestorMode = UserMode;
    request.Irp()->Tail.Overlay.OriginalFileObject = file;
    request.Stack()->FileObject = file;
    prepare(request);
    return request.Send();
}

}  // namespace

File::File(PDEVICE_OBJECT device, std::u16string fileName) : m_device(device), m_fileName(std::move(fileName)) {
    for (PDEVICE_OBJECT member = device; member != nullptr; member = member->AttachedDevice) {
        m_stack.push_back(member);
        sim::io_internal::CountOpenFile(member, true);
    }
    m_object.DeviceObject = device;
    m_object.FileName.Buffer = m_fileName.empty() ? nullptr : m_fileName.data();
    m_object.FileName.Length = USHORT(m_fileName.size() * sizeof(WCHAR));
    m_object.FileName.MaximumLength = m_object.FileName.Length;
}

File::~File() {
    Close();
    ReleaseStack();
}

// The file object is gone once close was sent (or the create failed): its devices may go.
void File::ReleaseStack() {
    for (PDEVICE_OBJECT member : m_stack) sim::io_internal::CountOpenFile(member, false);
    m_stack.clear();
}

// The last handle goes: the driver sees cleanup, then close, both in the process that held the
// handle. Both always succeed for the caller.
void File::Close() {
    if (!m_open) return;
    m_open = false;
    sim::RequireIrql(PASSIVE_LEVEL, "CloseHandle");
    internal::HandleEntry entry;
    if (m_process != nullptr) internal::RemoveHandle(*m_process, m_handle, &entry);
    const auto send = [this] {
        SendOnFile(m_device, &m_object, IRP_MJ_CLEANUP, [](sim::io::Request&) {});
        SendOnFile(m_device, &m_object, IRP_MJ_CLOSE, [](sim::io::Request&) {});
    };
    if (m_process == nullptr || m_process.get() == internal::CurrentProcess()) {
        send();
    } else {
        internal::RunInProcess(*m_process, send);
    }
    ReleaseStack();
}

NTSTATUS OpenFile(const std::u16string& path, std::unique_ptr<File>* file) {
    sim::RequireIrql(PASSIVE_LEVEL, "CreateFile");
    sim::RequireArgument(file, "OpenFile", "file");
    file->reset();
    std::u16string rest;
    PDEVICE_OBJECT device = sim::io_internal::ResolveInterfacePath(path, &rest);
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (rest.size() * sizeof(WCHAR) > kMaximumNameBytes) return STATUS_OBJECT_NAME_INVALID;
    std::unique_ptr<File> opened(new File(device, std::move(rest)));
    const NTSTATUS status =
        SendOnFile(device, opened->Object(), IRP_MJ_CREATE, [](sim::io::Request&) {}).status;
    // A failed create leaves no handle: the driver sees neither cleanup nor close for it.
    if (!NT_SUCCESS(status)) return status;
    opened->m_open = true;
    if (internal::ProcessState* process = internal::CurrentProcess()) {
        opened->m_process = process->shared_from_this();
        File* const raw = opened.get();
        // The process's end closes a file its program left open.
        opened->m_handle =
            internal::InsertHandle(*process, {std::make_shared<FileHandleObject>(), kFileAllAccess, [raw] { raw->Close(); }});
    }
    *file = std::move(opened);
    return status;
}

IoResult DeviceIoControl(File& file, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength) {
    sim::RequireIrql(PASSIVE_LEVEL, "DeviceIoControl");
    if (!file.m_open) return IoResult{STATUS_INVALID_HANDLE, 0};
    if ((in == nullptr && inLength != 0) || (out == nullptr && outLength != 0)) {
        return IoResult{STATUS_INVALID_PARAMETER, 0};
    }
    const ULONG method = code & 3;
    // Buffered input (all but METHOD_NEITHER) and buffered output share one system buffer,
    // exactly as large as the larger of the two, zero beyond the input.
    const ULONG systemBytes =
        method == METHOD_NEITHER ? 0 : (method == METHOD_BUFFERED && outLength > inLength ? outLength : inLength);
    std::unique_ptr<UCHAR[]> systemBuffer(systemBytes != 0 ? new UCHAR[systemBytes]() : nullptr);
    if (systemBytes != 0 && inLength != 0) memcpy(systemBuffer.get(), in, inLength);
    PMDL outputMdl = nullptr;
    if ((method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && outLength != 0) {
        outputMdl = IoAllocateMdl(out, outLength, FALSE, FALSE, nullptr);
        if (outputMdl == nullptr) return IoResult{STATUS_INSUFFICIENT_RESOURCES, 0};
        MmProbeAndLockPages(outputMdl, UserMode, method == METHOD_OUT_DIRECT ? IoWriteAccess : IoReadAccess);
    }
    const sim::io::Completion done =
        SendOnFile(file.m_device, file.Object(), IRP_MJ_DEVICE_CONTROL, [&](sim::io::Request& request) {
            PIO_STACK_LOCATION stack = request.Stack();
            stack->Parameters.DeviceIoControl.IoControlCode = code;
            stack->Parameters.DeviceIoControl.InputBufferLength = inLength;
            stack->Parameters.DeviceIoControl.OutputBufferLength = outLength;
            request.Irp()->AssociatedIrp.SystemBuffer = systemBuffer.get();
            request.Irp()->MdlAddress = outputMdl;
            if (method == METHOD_NEITHER) {
                stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(in);
                request.Irp()->UserBuffer = out;
            }
        });
    if (outputMdl != nullptr) {
        MmUnlockPages(outputMdl);
        IoFreeMdl(outputMdl);
    }
    if (NT_ERROR(done.status)) return IoResult{done.status, 0};
    if (method == METHOD_BUFFERED && outLength != 0) {
        const size_t copied = done.information < outLength ? size_t(done.information) : size_t(outLength);
        memcpy(out, systemBuffer.get(), copied);
    }
    return IoResult{done.status, done.information};
}

void CloseFile(std::unique_ptr<File> file) {
    if (file != nullptr) file->Close();
}

}  // namespace sim::user
