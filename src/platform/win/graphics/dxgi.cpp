/*
 * Walks from a Direct3D device to its adapter's description, each object sharing the one Adapter.
 * Every step asks for an injected fault first, so a scripted failure returns before a result is
 * made.
 */
#include "platform/win/graphics/dxgi.h"

#include "platform/win/graphics/d3d11.h"

namespace pexolan::win {

HrResult<AdapterDesc> DxgiAdapter::get_desc() const {
  if (auto hr = adapter_->faults().take(GpuCall::GetAdapterDesc)) return hr_error(*hr);
  return adapter_->settings().desc;
}

HrResult<std::shared_ptr<DxgiAdapter>> DxgiDevice::get_adapter() const {
  if (auto hr = adapter_->faults().take(GpuCall::GetAdapter)) return hr_error(*hr);
  return std::make_shared<DxgiAdapter>(adapter_);
}

HrResult<std::shared_ptr<DxgiDevice>> query_dxgi_device(Device& device) {
  if (auto hr = device.take_fault(GpuCall::QueryDxgiDevice)) return hr_error(*hr);
  return std::make_shared<DxgiDevice>(device.adapter());
}

}  // namespace pexolan::win
