/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The maker's service as an https origin, set by CMake from its SERVICE_ORIGIN cache variable. */
  readonly VITE_SERVICE_ORIGIN?: string
}

interface ImportMeta {
  readonly env: ImportMetaEnv
}
