import "./styles.css";
import { App } from "./App";
import { mountApplication } from "./bootLoader";

mountApplication(<App />);
