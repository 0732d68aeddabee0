/**
 * The raw native blur, {@link tesmoor.quarvel.filters.SingleSource765KeyFilter}, on device
 * buffers that the caller allocates.
 */
package tesmoor.quarvel.filters;
