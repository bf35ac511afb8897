/** Build settings, fixed when the front end is built (CMake passes them as VITE_* variables). */

/** Same default as the CMake cache variable SERVICE_ORIGIN. */
const DEFAULT_SERVICE_ORIGIN = 'https://127.0.0.1:47631'

/** The maker's web service: an https origin (scheme, host, port; no path). */
export const SERVICE_ORIGIN: string = import.meta.env.VITE_SERVICE_ORIGIN || DEFAULT_SERVICE_ORIGIN
