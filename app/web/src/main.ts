import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { router } from './router'
// The recognition-program client exists before anything mounts.
import './services/sidecar'
import './styles/global.css'
import './styles/spinner.css'

const app = createApp(App)
app.use(createPinia())
app.use(router)
app.mount('#app')
