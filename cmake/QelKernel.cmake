# qel_add_kernel(): builds a kernel object for the simulated device and writes its descriptor.
function(qel_add_kernel)
endfunction()
